# The fuzz targets, each fuzz/<name>_fuzz.cpp with its seeds in
# fuzz/corpus/<name>/: built for libFuzzer by fuzz/CMakeLists.txt and replayed
# over the seeds by tests/CMakeLists.txt.
set(GADRI_FUZZ_TARGETS multipart lyric request_head service_reply settings header_param)

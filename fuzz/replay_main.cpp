// Runs a fuzz target over files and directories of inputs, without libFuzzer:
// the default test run replays the seed corpus through the same checks.
// Targets report a broken property by aborting, so each input runs in a
// child process of its own; an input whose child does not exit with 0 (an
// abort, a sanitizer report, an escaped exception) counts as failed and is
// named. The exit status is 0 only when every input passed.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size);

namespace {

// Runs one input in a child; true when the child exits normally with 0.
bool run_one(const std::string& data) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return false;
    }
    if (child == 0) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        std::exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (fs::is_directory(argv[i])) {
            for (const auto& entry : fs::directory_iterator(argv[i]))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        } else {
            inputs.emplace_back(argv[i]);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    size_t failed = 0;
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::printf("FAILED %s: cannot be read\n", path.c_str());
            ++failed;
            continue;
        }
        std::string data((std::istreambuf_iterator<char>(in)), {});
        if (!run_one(data)) {
            std::printf("FAILED %s\n", path.c_str());
            ++failed;
        }
    }
    std::printf("%zu passed, %zu failed\n", inputs.size() - failed, failed);
    return inputs.empty() || failed ? 1 : 0;
}

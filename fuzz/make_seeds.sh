#!/usr/bin/env bash
# Makes the fuzz seed corpus once: multipart bodies as real clients send them
# (curl -F, Python requests, headless Chromium posting a FormData with
# non-ASCII file names and a folder prefix), and lyric files in the encodings
# people use. The seeds are kept in the repository; this needs chromium, curl
# and python3-requests, which the default build and tests do not.
#
#   fuzz/make_seeds.sh
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'kill $server_pid $chrome_pid 2>/dev/null || true; wait 2>/dev/null; rm -rf "$work"' EXIT
server_pid= chrome_pid=

mkdir -p "$work/captured" corpus/multipart corpus/lyric
python3 capture_server.py "$work/port" "$work/captured" seed_page.html &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")"

# Materials, with bytes that look like parts of a delimiter.
python3 - "$work" <<'PY'
import random, sys
w = sys.argv[1]
rng = random.Random(5)
def blob(n, head=b""):
    b = bytearray(rng.randbytes(n))
    b[: len(head)] = head
    for at in (n // 3, n // 2):
        b[at : at + 8] = b"\r\n--\r\n\r\n"
    return bytes(b)
open(w + "/a.wav", "wb").write(blob(4000, b"RIFF\0\0\0\0WAVEfmt "))
open(w + "/b.wav", "wb").write(blob(2500, b"RIFF") + b"\r\n")
open(w + "/cover.png", "wb").write(blob(600, b"\x89PNG\r\n\x1a\n"))
open(w + "/lyric.txt", "wb").write("星河漫步\r\n词：林夕语\r\n\r\n第一行\r\n".encode("gb18030"))
PY

# curl -F
curl -sS -o /dev/null "$url/drafts?client=curl" \
    -F 'songName=星河漫步' -F 'artist=林夕语' -F 'brand= Tessaro ' -F 'audioCount=2' -F 'languages=9' \
    -F "audio=@$work/a.wav;filename=素材/星河漫步.wav;type=audio/wav" \
    -F "audio=@$work/b.wav;filename=伴奏 \"现场\".wav;type=audio/wav" \
    -F "lyrics=@$work/lyric.txt;type=text/plain;charset=gb18030" \
    -F "cover=@$work/cover.png;type=image/png"

# Python requests
python3 - "$work" "$url" <<'PY'
import sys
import requests
w, url = sys.argv[1], sys.argv[2]
data = {"songName": "星河漫步", "artist": "林夕语，Vox", "subtitle": "", "audioCount": "2", "languages": "9,1"}
files = [
    ("audio", ("素材/星河漫步（伴奏）.wav", open(w + "/a.wav", "rb"), "audio/wav")),
    ("audio", ("夜航.wav", open(w + "/b.wav", "rb"), "audio/wav")),
    ("cover", ("封面.png", open(w + "/cover.png", "rb"), "image/png")),
    ("lyrics", ("歌词.txt", open(w + "/lyric.txt", "rb"), "text/plain")),
]
requests.post(url + "/drafts?client=python-requests", data=data, files=files, timeout=30)
PY

# Headless Chromium, as root, with an empty profile.
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile" "$url/" >/dev/null 2>&1 &
chrome_pid=$!
for _ in $(seq 300); do [ "$(ls "$work/captured" | grep -c chromium || true)" -ge 2 ] && break; sleep 0.1; done

n=0
for f in "$work"/captured/*.http; do
    client=$(head -1 "$f" | sed -n 's/.*client=\([a-z-]*\).*/\1/p')
    cp "$f" "corpus/multipart/${client:-request-$n}.http"
    n=$((n + 1))
done
[ "$(ls corpus/multipart | grep -c chromium)" -ge 2 ] || { echo "make_seeds: chromium sent nothing" >&2; exit 1; }

# Lyric files: UTF-8 with and without a byte-order mark, GB 18030, line
# breaks of every kind, notice lines.
python3 - <<'PY'
lyric = "星河漫步\n词：林夕语\n曲：林夕语\n【曲库专用】\n\n第一行\n　第二行\n"
out = {
    "utf8.txt": lyric.encode(),
    "utf8-bom-crlf.txt": b"\xef\xbb\xbf" + lyric.replace("\n", "\r\n").encode(),
    "gb18030-cr.txt": lyric.replace("\n", "\r").encode("gb18030"),
    "blank-line.txt": "Title\r\nWords: X\r\n\r\nLine 1\r\nLine 2\r\n".encode(),
    "notice-after-blank.txt": "Title\n\nCredits\n【未经著作权人许可 不得翻唱 翻录或使用】\nLine 1".encode(),
    "almost-utf8.txt": "歌词".encode() + b"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
}
for name, data in out.items():
    open("corpus/lyric/" + name, "wb").write(data)
PY
echo "seeds: $(ls corpus/multipart | wc -l) multipart, $(ls corpus/lyric | wc -l) lyric"

// Go's mime/multipart on a body stored in a file, for bench/multipart_peers.sh.
//
//	go run multipart_peer.go BODY BOUNDARY SPOOL|-
//
// File parts are written to SPOOL (one file each), or read and dropped with
// "-". The body is read through a 1 MiB bufio.Reader, which mime/multipart
// then uses as its own buffer: its fastest configuration.
package main

import (
	"bufio"
	"bytes"
	"fmt"
	"io"
	"mime/multipart"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"
)

func rss() (now, peak int64) {
	data, _ := os.ReadFile("/proc/self/status")
	for _, line := range strings.Split(string(data), "\n") {
		f := strings.Fields(line)
		if len(f) < 2 {
			continue
		}
		v, _ := strconv.ParseInt(f[1], 10, 64)
		switch f[0] {
		case "VmRSS:":
			now = v
		case "VmHWM:":
			peak = v
		}
	}
	return
}

func main() {
	body, boundary, spool := os.Args[1], os.Args[2], os.Args[3]
	f, err := os.Open(body)
	if err != nil {
		panic(err)
	}
	st, _ := f.Stat()
	if spool != "-" {
		if err := os.MkdirAll(spool, 0o700); err != nil {
			panic(err)
		}
	}
	idle, _ := rss()
	start := time.Now()
	mr := multipart.NewReader(bufio.NewReaderSize(f, 1<<20), boundary)
	buf := make([]byte, 1<<20)
	fields := map[string]string{}
	var fileBytes int64
	count := 0
	for {
		part, err := mr.NextPart()
		if err == io.EOF {
			break
		}
		if err != nil {
			panic(err)
		}
		if part.FileName() == "" {
			var b bytes.Buffer
			io.Copy(&b, part)
			fields[part.FormName()] = b.String()
			continue
		}
		var out *os.File
		if spool != "-" {
			out, err = os.Create(filepath.Join(spool, strconv.Itoa(count)))
			if err != nil {
				panic(err)
			}
			count++
		}
		for {
			n, err := part.Read(buf)
			if n > 0 {
				fileBytes += int64(n)
				if out != nil {
					if _, werr := out.Write(buf[:n]); werr != nil {
						panic(werr)
					}
				}
			}
			if err == io.EOF {
				break
			}
			if err != nil {
				panic(err)
			}
		}
		if out != nil {
			out.Close()
		}
	}
	seconds := time.Since(start).Seconds()
	_, peak := rss()
	mode := "files to disk"
	if spool == "-" {
		mode = "files dropped"
	}
	fmt.Printf("{\"parser\": \"go mime/multipart, %s\", \"body_bytes\": %d, \"file_bytes\": %d, \"fields\": %d, "+
		"\"seconds\": %.4f, \"mib_per_s\": %.0f, \"idle_rss_kib\": %d, \"peak_rss_kib\": %d}\n",
		mode, st.Size(), fileBytes, len(fields), seconds, float64(st.Size())/1048576/seconds, idle, peak)
}

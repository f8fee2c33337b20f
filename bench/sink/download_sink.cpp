// Downloads URL to PATH with libcurl's easy interface, writing each piece libcurl hands over
// straight to the file from the write callback: no buffer of its own, no pause. BUFFER_KIB sets
// libcurl's receive buffer (CURLOPT_BUFFERSIZE), which is also the most one write(2) carries.
//
// Usage: download_sink URL PATH BUFFER_KIB   (exit 0 when the whole body was written)

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <curl/curl.h>

namespace {

size_t WriteToFile(char* data, size_t size, size_t count, void* fd_pointer) {
  const int fd = *static_cast<int*>(fd_pointer);
  size_t left = size * count;
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return 0;  // libcurl fails the transfer with a write error
    data += written;
    left -= static_cast<size_t>(written);
  }
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL PATH BUFFER_KIB\n", argv[0]);
    return 2;
  }
  int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(argv[2]);
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, argv[1]);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, std::atol(argv[3]) * 1024L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  const CURLcode result = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  if (::close(fd) != 0 || result != CURLE_OK) {
    std::fprintf(stderr, "download_sink: %s\n", curl_easy_strerror(result));
    return 1;
  }
  return 0;
}

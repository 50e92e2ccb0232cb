// A small HTTP server for the benchmark: serves the files of ROOT on 127.0.0.1, streaming them
// in chunks so that a large file costs no memory. Prints the port it listens on, then serves
// until killed.
//
//   bench_http_server ROOT

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: bench_http_server ROOT\n";
        return 2;
    }
    const std::string root = argv[1];
    httplib::Server server;
    server.Get(R"(/(.+))", [&root](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        if (name.find("..") != std::string::npos) {
            res.status = 403;
            return;
        }
        const int fd = ::open((root + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) ::close(fd);
            res.status = 404;
            return;
        }
        auto buf = std::make_shared<std::vector<char>>(256 * 1024);
        res.set_content_provider(
            static_cast<size_t>(st.st_size), "application/octet-stream",
            [fd, buf](size_t offset, size_t length, httplib::DataSink& sink) {
                const size_t want = std::min(length, buf->size());
                const ssize_t n = ::pread(fd, buf->data(), want, static_cast<off_t>(offset));
                if (n <= 0) return false;
                return sink.write(buf->data(), static_cast<size_t>(n));
            },
            [fd](bool) { ::close(fd); });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::cout << port << std::endl;
    server.listen_after_bind();
    return 0;
}

// File helpers of the tool; see tool_files.h.
#include "orvandel/tool_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvandel_tool {

namespace {

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string dictionary_path(const std::string& name) {
  return ends_with(name, ".dbd") ? name : name + ".dbd";
}

std::string database_directory(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string database_base_name(const std::string& name) {
  std::string base = name.substr(database_directory(name).size());
  if (ends_with(base, ".dbd")) base.resize(base.size() - 4);
  return base;
}

std::string database_file_path(const std::string& db_name, const FileDef& f) {
  if (!f.name.empty() && f.name[0] == '/') return f.name;
  return database_directory(db_name) + f.name;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool writable_file(const std::string& path, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot find " + path + ": " + std::strerror(errno) + " (create the database files with orvandel init)";
    return false;
  }
  if ((st.st_mode & 0222) == 0) {
    error = "cannot write " + path + ": the file is read-only";
    return false;
  }
  if (::access(path.c_str(), W_OK) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  if (!write_all(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
    error = "cannot write " + tmp + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::close(fd) != 0) {
    error = "cannot write " + tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool copy_file(const std::string& from, const std::string& to, std::string& error) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = "cannot open " + from + ": " + std::strerror(errno);
    return false;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    error = "cannot create " + to + ": " + std::strerror(errno);
    ::close(in);
    return false;
  }
  struct stat st;
  if (::fstat(in, &st) == 0) (void)::fchmod(out, st.st_mode & 07777);  // the copy replaces the file
  std::vector<uint8_t> buf(1 << 20);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + from + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!write_all(out, buf.data(), static_cast<size_t>(n))) {
      error = "cannot write " + to + ": " + std::strerror(errno);
      ok = false;
      break;
    }
  }
  if (ok && ::fsync(out) != 0) {
    error = "cannot write " + to + ": " + std::strerror(errno);
    ok = false;
  }
  ::close(in);
  if (::close(out) != 0 && ok) {
    error = "cannot write " + to + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(to.c_str());
  return ok;
}

bool read_whole_file(const std::string& path, std::string& out, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace orvandel_tool

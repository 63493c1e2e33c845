/*
 * Wraps POSIX file calls so that failures come back as errors holding the operation, the path and
 * errno. Writes come in three strengths: writeFile truncates in place, writeNewFile refuses an
 * existing name, and replaceFileAtomically fills a temporary file and renames it over the old one,
 * so readers see the whole old or the whole new content. cleanPath, joinPath and dirName work on
 * text alone, while resolveLinks asks the filesystem.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "base/format.h"

namespace nimbrel::base {
namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Status writeAll(int fd, std::string_view content, const std::string& path) {
  // write may take part of the data or be interrupted by a signal, so the loop drops what was
  // written and goes on with the rest.
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write", path, errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Follows symbolic links so that a replacement lands on the file the link points at.
Result<std::string> resolveLinks(const std::string& path) {
  std::string current = path;
  // Bounds the walk, so links that point at each other end in ELOOP instead of looping forever.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A name that cannot be examined, such as a missing one, ends the walk too: a dangling link
    // then yields the file to create.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(systemError("readlink", current, errno));
    std::string target(buf.data(), static_cast<std::size_t>(n));
    // A relative target counts from the link's own directory: /a/link pointing at b/c leads to
    // /a/b/c.
    current = target.starts_with('/') ? target : joinPath(dirName(current), target);
  }
  return std::unexpected(systemError("open", path, ELOOP));
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s.push_back(kAlphabet[rng() % 36]);
  return s;
}

}  // namespace

Error systemError(std::string_view op, std::string_view path, int sysErrno) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += lowerFirst(std::strerror(sysErrno));
  return Error(std::move(message), sysErrno);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return std::unexpected(systemError("read", path, e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(systemError("read", path, EISDIR));
  }
  std::string content;
  if (S_ISREG(st.st_mode) && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(systemError("read", path, e));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Status writeFile(const std::string& path, std::string_view content, mode_t createMode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, createMode);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  auto written = writeAll(fd, content, path);
  // close runs either way, but an earlier write error is the one reported.
  if (::close(fd) != 0 && written) return std::unexpected(systemError("close", path, errno));
  return written;
}

Status writeNewFile(const std::string& path, std::string_view content, mode_t createMode) {
  // O_EXCL makes the existence check and the creation one step, so an existing file or symbolic
  // link is an error and is left untouched.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  auto written = writeAll(fd, content, path);
  if (::close(fd) != 0 && written) written = std::unexpected(systemError("close", path, errno));
  if (!written) ::unlink(path.c_str());
  return written;
}

Status replaceFileAtomically(const std::string& path, std::string_view content,
                             mode_t createMode) {
  auto target = resolveLinks(path);
  if (!target) return std::unexpected(target.error());
  mode_t mode = createMode;
  struct stat st;
  // An existing file hands its permission bits to the replacement; createMode serves when there is
  // none.
  if (::stat(target->c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string dir = dirName(*target);
  // With no slash, npos + 1 wraps to 0 and the whole name is used.
  std::string base = target->substr(target->find_last_of('/') + 1);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // Same directory as the target, since rename cannot cross filesystems.
    temp = joinPath(dir, "." + base + ".tmp-" + randomSuffix());
    // O_EXCL rejects a name already taken, and another suffix is tried. Mode 0600 limits access to
    // the owner until fchmod sets the final mode.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(systemError("open", temp, errno));
  }
  if (fd < 0) return std::unexpected(systemError("open", temp, EEXIST));

  auto abandon = [&](Error err) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(err));
  };
  if (auto w = writeAll(fd, content, temp); !w) return abandon(w.error());
  // Data must reach the disk before the rename, or a crash could leave the new name on an empty
  // file.
  if (::fsync(fd) != 0) return abandon(systemError("sync", temp, errno));
  if (::fchmod(fd, mode) != 0) return abandon(systemError("chmod", temp, errno));
  // The descriptor has been given to close already, so abandon, which closes it too, must not be
  // used from here on.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return std::unexpected(systemError("close", temp, e));
  }
  if (::rename(temp.c_str(), target->c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return std::unexpected(systemError("rename", *target, e));
  }
  // Make the rename itself durable; a failure here cannot lose the old or the new content.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status makeDirectories(const std::string& path, mode_t mode) {
  std::string clean = cleanPath(path);
  std::size_t pos = clean.starts_with('/') ? 1 : 0;
  while (true) {
    std::size_t slash = clean.find('/', pos);
    std::string prefix = clean.substr(0, slash);
    if (!prefix.empty() && prefix != ".") {
      if (::mkdir(prefix.c_str(), mode) != 0) {
        int e = errno;
        struct stat st;
        // An existing directory is fine, also when another process has just made it or a link
        // leads to it.
        if (e != EEXIST || ::stat(prefix.c_str(), &st) != 0)
          return std::unexpected(systemError("mkdir", prefix, e));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(systemError("mkdir", prefix, ENOTDIR));
      }
    }
    if (slash == std::string::npos) return {};
    pos = slash + 1;
  }
}

// The caller owns the descriptor and must close it; O_APPEND puts each write at the current end of
// the file.
Result<int> openAppend(const std::string& path, mode_t createMode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, createMode);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  return fd;
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::unexpected(systemError("rename " + from, to, errno));
}

Status removeFile(const std::string& path) {
  // A file already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(systemError("remove", path, errno));
  return {};
}

// Drops empty and "." parts and lets ".." cancel the part before it: /a/./b/../c becomes /a/c.
// Above the root ".." vanishes, while a relative ../x keeps it.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// An absolute name is still placed under dir, /a with /b giving /a/b, which is why resolveLinks
// tests for a leading slash itself.
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

std::string dirName(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes the parent of /x come out as "/" and not as ".".
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace nimbrel::base

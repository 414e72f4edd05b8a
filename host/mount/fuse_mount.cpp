// The low-level interface: the kernel names files by the numbers the tree
// gave them, so no path is parsed on any call, and a folder's listing goes
// on at the offset the kernel hands back. One thread serves every request:
// the tree's folder tables and open files are its own, and an image that
// answers slowly is read one request at a time.
#define FUSE_USE_VERSION 34
#include "host/mount/fuse_mount.h"

#include <fuse_lowlevel.h>
#include <sys/statvfs.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "host/mount/shown_names.h"

namespace refsdig::host {
namespace {

// Nothing in the tree ever changes: the kernel may keep what it was told.
constexpr double kForever = 24 * 60 * 60;

MountedTree& TreeOf(fuse_req_t request) {
  return *static_cast<MountedTree*>(fuse_req_userdata(request));
}

void OnLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  MountedTree& tree = TreeOf(request);
  fuse_entry_param entry{};
  NodeNumber found = 0;
  int error = tree.Lookup(parent, name, found);
  if (error == 0) error = tree.GetAttributes(found, entry.attr);
  if (error != 0) {
    fuse_reply_err(request, error);
    return;
  }
  entry.ino = found;
  entry.generation = 1;
  entry.attr_timeout = kForever;
  entry.entry_timeout = kForever;
  fuse_reply_entry(request, &entry);
}

void OnGetAttributes(fuse_req_t request, fuse_ino_t number, fuse_file_info*) {
  struct stat attributes {};
  if (const int error = TreeOf(request).GetAttributes(number, attributes); error != 0) {
    fuse_reply_err(request, error);
    return;
  }
  fuse_reply_attr(request, &attributes, kForever);
}

void OnOpenDirectory(fuse_req_t request, fuse_ino_t number, fuse_file_info* info) {
  struct stat attributes {};
  if (const int error = TreeOf(request).GetAttributes(number, attributes); error != 0) {
    fuse_reply_err(request, error);
    return;
  }
  if (!S_ISDIR(attributes.st_mode)) {
    fuse_reply_err(request, ENOTDIR);
    return;
  }
  info->cache_readdir = 1;
  info->keep_cache = 1;
  fuse_reply_open(request, info);
}

void OnReadDirectory(fuse_req_t request, fuse_ino_t number, size_t size, off_t offset,
                     fuse_file_info*) {
  if (offset < 0) {
    fuse_reply_err(request, EINVAL);
    return;
  }
  std::vector<char> buffer(size);
  std::size_t used = 0;
  std::string name;
  const int error = TreeOf(request).ReadDirectory(
      number, static_cast<std::uint64_t>(offset), [&](const MountedTree::DirectoryEntry& entry) {
        struct stat attributes {};
        attributes.st_ino = entry.number;
        attributes.st_mode = entry.directory ? S_IFDIR : S_IFREG;
        name.assign(entry.name);
        const std::size_t needed =
            fuse_add_direntry(request, buffer.data() + used, size - used, name.c_str(), &attributes,
                              static_cast<off_t>(entry.nextOffset));
        if (needed > size - used) return false;
        used += needed;
        return true;
      });
  if (error != 0) {
    fuse_reply_err(request, error);
    return;
  }
  fuse_reply_buf(request, buffer.data(), used);
}

void OnOpen(fuse_req_t request, fuse_ino_t number, fuse_file_info* info) {
  std::uint64_t handle = 0;
  if (const int error = TreeOf(request).Open(number, info->flags, handle); error != 0) {
    fuse_reply_err(request, error);
    return;
  }
  info->fh = handle;
  // Every read comes here with the caller's own offset and length, past the
  // page cache: a read that meets an unreadable sector then fails for that
  // sector's bytes alone, where the cache would fail the page around it
  // and take a short read for the end of the file.
  info->direct_io = 1;
  fuse_reply_open(request, info);
}

void OnRead(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
  if (offset < 0) {
    fuse_reply_err(request, EINVAL);
    return;
  }
  std::vector<std::uint8_t> buffer(size);
  std::size_t got = 0;
  if (const int error =
          TreeOf(request).Read(info->fh, static_cast<std::uint64_t>(offset), buffer, got);
      error != 0) {
    fuse_reply_err(request, error);
    return;
  }
  fuse_reply_buf(request, reinterpret_cast<const char*>(buffer.data()), got);
}

void OnRelease(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
  TreeOf(request).Release(info->fh);
  fuse_reply_err(request, 0);
}

// An extended attribute's value, or its size when asked with none.
void ReplyValue(fuse_req_t request, const std::string& value, size_t size) {
  if (size == 0)
    fuse_reply_xattr(request, value.size());
  else if (size < value.size())
    fuse_reply_err(request, ERANGE);
  else
    fuse_reply_buf(request, value.data(), value.size());
}

void OnGetExtendedAttribute(fuse_req_t request, fuse_ino_t number, const char* name, size_t size) {
  std::string value;
  if (const int error = TreeOf(request).GetExtendedAttribute(number, name, value); error != 0) {
    fuse_reply_err(request, error);
    return;
  }
  ReplyValue(request, value, size);
}

void OnListExtendedAttributes(fuse_req_t request, fuse_ino_t number, size_t size) {
  std::vector<std::string> names;
  if (const int error = TreeOf(request).ListExtendedAttributes(number, names); error != 0) {
    fuse_reply_err(request, error);
    return;
  }
  std::string list;
  for (const std::string& name : names) list.append(name).push_back('\0');
  ReplyValue(request, list, size);
}

void OnStatFileSystem(fuse_req_t request, fuse_ino_t) {
  struct statvfs answer {};
  answer.f_bsize = 4096;
  answer.f_frsize = 4096;
  answer.f_namemax = kLongestShownName;
  answer.f_flag = ST_RDONLY;
  fuse_reply_statfs(request, &answer);
}

fuse_lowlevel_ops Operations() {
  fuse_lowlevel_ops operations{};
  operations.lookup = OnLookup;
  operations.getattr = OnGetAttributes;
  operations.opendir = OnOpenDirectory;
  operations.readdir = OnReadDirectory;
  operations.open = OnOpen;
  operations.read = OnRead;
  operations.release = OnRelease;
  operations.getxattr = OnGetExtendedAttribute;
  operations.listxattr = OnListExtendedAttributes;
  operations.statfs = OnStatFileSystem;
  return operations;
}

// libfuse's own arguments: read-only, mode bits checked by the kernel, and
// a name for mount(8) to show.
struct FuseArguments {
  explicit FuseArguments(bool debug) {
    words = {"refsdig", "-o", "ro,default_permissions,fsname=refsdig,subtype=refsdig"};
    if (debug) words.emplace_back("-d");
    for (std::string& word : words) pointers.push_back(word.data());
    arguments = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
  }
  ~FuseArguments() { fuse_opt_free_args(&arguments); }
  FuseArguments(const FuseArguments&) = delete;
  FuseArguments& operator=(const FuseArguments&) = delete;

  std::vector<std::string> words;
  std::vector<char*> pointers;
  fuse_args arguments{};
};

}  // namespace

int ServeOverFuse(MountedTree& tree, const FuseMountOptions& options) {
  const fuse_lowlevel_ops operations = Operations();
  FuseArguments arguments(options.debug);
  fuse_session* session =
      fuse_session_new(&arguments.arguments, &operations, sizeof operations, &tree);
  if (!session) {
    fmt::print(stderr, "refsdig: cannot start a FUSE session\n");
    return 1;
  }
  // The search's Ctrl-C handler gives way to libfuse's, which installs
  // itself only over the default: Ctrl-C now ends the loop, and the mount
  // is taken down below.
  std::signal(SIGINT, SIG_DFL);
  int status = 1;
  if (fuse_set_signal_handlers(session) != 0) {
    fmt::print(stderr, "refsdig: cannot catch the signals that end the mount\n");
  } else {
    if (fuse_session_mount(session, options.mountPoint.c_str()) != 0) {
      fmt::print(stderr, "refsdig: cannot mount at {}\n", options.mountPoint);
    } else {
      if (options.mounted) options.mounted();
      std::fflush(stdout);
      std::fflush(stderr);
      // A daemon's parent leaves inside, with status 0, once the child runs.
      if (options.daemon && fuse_daemonize(0) != 0) {
        fmt::print(stderr, "refsdig: cannot detach from the terminal\n");
      } else {
        const int ended = fuse_session_loop(session);
        status = ended < 0 ? 1 : 0;
        if (ended < 0)
          fmt::print(stderr, "refsdig: the mount ended on an error: {}\n", std::strerror(-ended));
      }
      fuse_session_unmount(session);
    }
    fuse_remove_signal_handlers(session);
  }
  fuse_session_destroy(session);
  return status;
}

}  // namespace refsdig::host

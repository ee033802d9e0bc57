/*
 * Mounts a tmpfs over a folder for the object's life; without root, or when mount fails, it stores
 * the reason in why_ and leaves mounted_ false.
 */
#include "tmpfs_mount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plexa_test {

TmpfsMount::TmpfsMount(const std::string& folder, const std::string& options) : folder_(folder) {
  if (::geteuid() != 0) {
    why_ = "mounting a tmpfs needs root";
    return;
  }
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // The lazy detach lets unmounting go ahead even while something is still open in the folder.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace plexa_test

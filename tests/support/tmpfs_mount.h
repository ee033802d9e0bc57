#pragma once
// A tmpfs mounted on an existing folder for the life of the object. Mounting
// needs root: where it is not possible, mounted() is false and why() says so,
// and the test skips.
#include <string>

namespace plexa_test {

class TmpfsMount {
 public:
  // options: the tmpfs mount options, e.g. "size=1m".
  TmpfsMount(const std::string& folder, const std::string& options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace plexa_test

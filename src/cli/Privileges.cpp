#include "cli/Privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace dravik::cli {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif
#else
constexpr bool kLeakChecked = false;
#endif

std::optional<unsigned> IdFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  unsigned value = 0;
  const std::string_view view(text);
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return value;
}

std::string Failed(const char* what) {
  return std::string("cannot drop privileges (") + what + "): " + std::strerror(errno);
}

}  // namespace

std::string DropPrivileges() {
  // No privilege regained later, not even through a set-id or file-capability program.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Failed("no_new_privs");
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);

  const auto sudoUid = IdFromEnvironment("SUDO_UID");
  const auto sudoGid = IdFromEnvironment("SUDO_GID");
  if (::getuid() == 0 && sudoUid && sudoGid && *sudoUid != 0) {
    const uid_t uid = *sudoUid;
    const gid_t gid = *sudoGid;
    const passwd* user = ::getpwuid(uid);
    if (!(user && ::initgroups(user->pw_name, gid) == 0) && ::setgroups(0, nullptr) != 0)
      return Failed("groups");
    if (::setresgid(gid, gid, gid) != 0) return Failed("group");
    // Leaving uid 0 clears every capability as well.
    if (::setresuid(uid, uid, uid) != 0) return Failed("user");
    // A changed user makes the process undumpable, so that the user cannot take over the capture's
    // socket with ptrace. Only a sanitizer build, whose leak check reads the process with ptrace at
    // its end, is made dumpable again.
    if (kLeakChecked) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  }
  cap_t none = ::cap_init();  // an empty set
  if (!none) return Failed("capabilities");
  const int set = ::cap_set_proc(none);
  ::cap_free(none);
  if (set != 0) return Failed("capabilities");
  return {};
}

}  // namespace dravik::cli

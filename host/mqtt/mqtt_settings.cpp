/*
 * Turns environment-style variables, fetched through a lookup the caller passes in, into checked
 * MQTT settings, and writes an address back as text. ParseMqttSettings drives the rest: it needs
 * TEPLOTA_MQTT first, because the address decides whether a CA (TLS) and a password (a user name)
 * make sense at all. The address, limit and prefix parsers work on text alone, while the password
 * and CA steps open the files named. The first problem ends the parse with an error carrying the
 * variable's name. Nothing is shared between calls.
 */
#include "host/mqtt/mqtt_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/base/host_name.h"
#include "host/base/retry_interrupted.h"
#include "host/base/unique_fd.h"

namespace host {

namespace {

// A password longer than this is no line of a password file.
constexpr std::size_t kMaxPassword = 4096;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
// unsigned they fail the second.
bool IsPrintable(char c) { return c > 0x20 && c < 0x7F; }

Error Unsupported(std::string message) { return Error{ErrorKind::kUnsupported, std::move(message)}; }

// Why someone besides the file's owner and the user the program runs as
// may read or write it, or empty when nobody may. Its access ACL decides
// where it has one (the group bits of its mode are then the ACL's mask,
// and an entry may name this user alone, as a service manager's
// credentials do), else its mode.
std::string OthersMayUse(int fd, const struct stat& st) {
  // The kernel's form: a version, then entries of a tag, permissions and an id.
  constexpr std::uint32_t kVersion = 2;
  constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
  // Room for the version and 128 entries. A larger ACL makes fgetxattr fail, and the mode then
  // decides as if there were none.
  std::array<std::uint8_t, 4 + 8 * 128> acl{};
  const ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", acl.data(), acl.size());
  const auto get = [&](std::size_t at, int bytes) {
    std::uint32_t value = 0;
    // The values are little-endian, so the bytes are taken from the highest down: 02 00 00 00
    // gives 2.
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | acl[at + static_cast<std::size_t>(i)];
    return value;
  };
  // A failed call gives -1, which the first test catches because size is signed.
  if (size < 4 || (size - 4) % 8 != 0 || get(0, 4) != kVersion) {
    // Any group or other bit refuses the file, not just the read bits: 0600 passes, 0640 and 0601
    // do not.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("others may read it (mode ") + mode + ")";
  }
  // The mask has to be known before any entry is judged, and its entry comes after those for users
  // and groups, hence a pass of its own. With no mask entry, 7 limits nothing.
  std::uint32_t mask = 7;
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
    if (get(at, 2) == kMask) mask = get(at + 2, 2);
  }
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
    const std::uint32_t tag = get(at, 2);
    const std::uint32_t permissions = get(at + 2, 2) & 7;
    if (tag == kUserObj || tag == kMask || permissions == 0) continue;
    // A file of another owner with an entry giving this effective user read access passes here.
    if (tag == kUser && get(at + 4, 4) == ::geteuid()) continue;
    // The mask limits named users and all groups but not the entry for others. A group entry of 4
    // under a mask of 0 grants nothing and passes; 4 for others is refused whatever the mask.
    if (tag == kOther || ((tag == kUser || tag == kGroupObj || tag == kGroup) && (permissions & mask) != 0)) {
      return "others may read it (by its ACL)";
    }
  }
  return {};
}

// 1 to 65535, digits only.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  // Empty text needs its own test, since all_of is true for it. Five digits keep the sum at 99999
  // or less, so it cannot overflow; leading zeros are accepted, 00080 being 80.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), IsDigit)) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Why the topic cannot be published under, or empty when it can: levels
// of printable ASCII without the wildcards, none empty, not one of the
// broker's own ($...).
std::string TopicProblem(std::string_view topic) {
  // Has to come first: front() and back() below are undefined on an empty view. That the
  // characters are printable is not tested here; both callers do so beforehand.
  if (topic.empty()) return "the topic after the host is missing";
  if (topic.size() > kMaxTopic) return "the topic is longer than " + std::to_string(kMaxTopic) + " characters";
  if (topic.find_first_of("+#") != std::string_view::npos) return "the topic may not hold the wildcards + and #";
  // Nothing here splits off a query or decodes percent escapes, so these two are refused rather
  // than taken literally.
  if (topic.find_first_of("?%") != std::string_view::npos) return "the topic may not hold ? or %";
  if (topic.front() == '$') return "a topic starting with $ is the broker's own";
  if (topic.front() == '/' || topic.back() == '/' || topic.find("//") != std::string_view::npos) {
    return "the topic may not start or end with / or have an empty level";
  }
  return {};
}

}  // namespace

Result<MqttAddress> ParseMqttAddress(std::string_view text) {
  auto malformed = [&](std::string_view why) {
    return Unsupported("malformed address " + QuotedForMessage(text) + ": " + std::string(why));
  };
  MqttAddress address;
  std::string_view rest = text;
  if (rest.starts_with("mqtt://")) {
    rest.remove_prefix(7);
    address.port = kMqttPort;
  } else if (rest.starts_with("mqtts://")) {
    rest.remove_prefix(8);
    address.tls = true;
    address.port = kMqttTlsPort;
  } else {
    return malformed("the scheme must be mqtt:// or mqtts://");
  }
  // Done before the text is split, so it covers user, host, port and topic at once.
  if (!std::all_of(rest.begin(), rest.end(), IsPrintable)) {
    return malformed("it holds a space or a character that is not plain ASCII");
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return malformed("the topic is missing: mqtt://HOST/TOPIC");
  std::string_view authority = rest.substr(0, slash);
  const std::string_view topic = rest.substr(slash + 1);

  // The last @ ends the user name, so a@b@host gives the user a@b, which is refused below instead
  // of b@host being taken for a host. An @ in the topic does not matter, as the authority stops at
  // the slash.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    if (user.find(':') != std::string_view::npos) {
      return malformed("a password does not go into the address: name a file holding it in "
                       "TEPLOTA_MQTT_PASSWORD_FILE");
    }
    if (user.empty()) return malformed("the user name before @ is empty");
    if (user.find_first_of("@%") != std::string_view::npos) return malformed("the user name may not hold @ or %");
    address.user = std::string(user);
    authority.remove_prefix(at + 1);
  }

  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return malformed("the IPv6 address has no closing bracket");
    // Kept without the brackets; DescribeMqttAddress puts them back.
    address.host = std::string(authority.substr(1, close - 1));
    if (!IsIpv6Address(address.host)) return malformed("the part in brackets is not an IPv6 address");
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (!authority.starts_with(':')) return malformed("only a port may follow the bracket");
      port = authority.substr(1);
      // Kept apart from the port's text so that a colon with nothing after it is refused by
      // ParsePort and does not quietly mean the default port.
      has_port = true;
    }
  } else {
    const std::size_t colon = authority.find(':');
    // With no colon both searches give npos and are equal; they differ only where there are two or
    // more.
    if (colon != authority.rfind(':')) return malformed("an IPv6 address must be written in brackets");
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return malformed("the host is missing");
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (!IsHostName(host)) return malformed("the host is neither a name nor an IPv4 address");
    address.host = std::string(host);
  }
  if (has_port) {
    const std::optional<std::uint16_t> number = ParsePort(port);
    if (!number) return malformed("the port must be a number from 1 to 65535");
    address.port = *number;
  }
  if (const std::string problem = TopicProblem(topic); !problem.empty()) return malformed(problem);
  address.topic = std::string(topic);
  return address;
}

Result<std::uint64_t> ParseQueueLimit(std::string_view text) {
  auto malformed = [&] {
    return Unsupported(QuotedForMessage(text) + ": a size in bytes, or with K, M or G (KiB, MiB, GiB), from 16K");
  };
  std::string_view digits = text;
  unsigned shift = 0;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: break;
    }
    if (shift != 0) digits.remove_suffix(1);
  }
  // A suffix alone, such as K, leaves no digits and is refused here, as is a lower-case suffix.
  // Twelve digits fit 64 bits easily.
  if (digits.empty() || digits.size() > 12 || !std::all_of(digits.begin(), digits.end(), IsDigit)) return malformed();
  std::uint64_t value = 0;
  for (const char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  // Compared before the shift, so the shift cannot overflow. With M the bound is 2^40 >> 20 =
  // 1048576: 1048576M passes as exactly 1 TiB, 1048577M does not.
  if (value > (std::uint64_t{1} << 40 >> shift)) return malformed();  // 1 TiB at most
  value <<= shift;
  if (value < kMinQueueLimit) return malformed();
  return value;
}

Result<std::string> ParseDiscoveryPrefix(std::string_view text) {
  // An empty string as a successful result means no discovery; a prefix spelled none can therefore
  // not be chosen.
  if (text == "none") return std::string();
  if (!std::all_of(text.begin(), text.end(), IsPrintable)) {
    return Unsupported(QuotedForMessage(text) + ": a topic prefix holds no space and only plain ASCII");
  }
  // The replacement counts on the wording in TopicProblem: "the topic" is 9 characters, and
  // messages that start otherwise stay as they are.
  if (std::string problem = TopicProblem(text); !problem.empty()) {
    // The topic's problems, said of the prefix.
    if (problem.starts_with("the topic")) problem.replace(0, 9, "the prefix");
    return Unsupported(QuotedForMessage(text) + ": " + problem + " (none: no discovery)");
  }
  return std::string(text);
}

Result<std::string> ReadPasswordFile(const std::string& path) {
  const auto refused = [&](std::string why) { return Error{ErrorKind::kUnsupported, path + ": " + std::move(why)}; };
  // Without blocking, whatever stands in the file's place.
  UniqueFd fd(RetryInterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  if (fd.get() < 0) return ErrorFromErrno("cannot open", path, errno);
  struct stat st {};
  // Type and permissions are taken from the open descriptor, not the path, so they belong to the
  // very file that is read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return ErrorFromErrno("cannot look at", path, errno);
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");
  if (const std::string others = OthersMayUse(fd.get(), st); !others.empty()) {
    return refused(others + ": a password file must be readable by its owner only (chmod 600)");
  }
  // Two bytes beyond the limit leave room for a line of 4096 characters with its CR and LF, and
  // let a longer one be noticed without reading the whole file.
  std::string text(kMaxPassword + 2, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = RetryInterrupted([&] { return ::read(fd.get(), text.data() + got, text.size() - got); });
    if (n < 0) return ErrorFromErrno("cannot read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // The part not yet read holds zero bytes, so a newline found is one that was read; npos is
    // never below got.
    if (text.find('\n') < got) break;
  }
  text.resize(got);
  std::string line = text.substr(0, text.find('\n'));
  // One CR goes, for files with CRLF line ends; other blanks stay part of the password. The length
  // is checked after this, so the CR does not count.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxPassword) return refused("its first line is longer than 4096 characters");
  if (line.empty()) return refused("its first line, the password, is empty");
  return line;
}

Result<std::optional<MqttSettings>> ParseMqttSettings(const SettingLookup& lookup) {
  const std::optional<std::string> url = lookup("TEPLOTA_MQTT");
  // Success with no value: MQTT is not asked for, and the other variables are not even looked up.
  if (!url || url->empty()) return std::optional<MqttSettings>();
  const auto named = [](const std::string& variable, const Error& error) {
    return Error{error.kind, variable + ": " + error.message, error.error_number};
  };
  MqttSettings settings;
  Result<MqttAddress> address = ParseMqttAddress(*url);
  if (!address) return named("TEPLOTA_MQTT", address.error());
  settings.address = std::move(address).value();

  if (const auto ca = lookup("TEPLOTA_MQTT_CA"); ca && !ca->empty()) {
    if (!settings.address.tls) {
      return Error{ErrorKind::kUnsupported, "TEPLOTA_MQTT_CA: a CA is for mqtts:// only, and TEPLOTA_MQTT is " +
                                                QuotedForMessage(*url)};
    }
    // Opened without blocking, as the password file is, so that a named
    // pipe in its place is refused here rather than waited on later.
    UniqueFd fd(RetryInterrupted([&] { return ::open(ca->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (fd.get() < 0) return named("TEPLOTA_MQTT_CA", ErrorFromErrno("cannot read", *ca, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return named("TEPLOTA_MQTT_CA", ErrorFromErrno("cannot look at", *ca, errno));
    if (!S_ISREG(st.st_mode)) return Error{ErrorKind::kUnsupported, "TEPLOTA_MQTT_CA: " + *ca + ": not a regular file"};
    // Just the path is kept. The descriptor closes with this block, and the contents are not
    // examined here.
    settings.ca_file = *ca;
  }
  if (const auto file = lookup("TEPLOTA_MQTT_PASSWORD_FILE"); file && !file->empty()) {
    if (settings.address.user.empty()) {
      return Error{ErrorKind::kUnsupported,
                   "TEPLOTA_MQTT_PASSWORD_FILE: a password needs a user name: mqtt://USER@HOST/TOPIC"};
    }
    Result<std::string> password = ReadPasswordFile(*file);
    if (!password) return named("TEPLOTA_MQTT_PASSWORD_FILE", password.error());
    settings.password = std::move(password).value();
  }
  // Unset or empty leaves the default that MqttSettings starts with; the discovery prefix below
  // works the same way.
  if (const auto limit = lookup("TEPLOTA_MQTT_QUEUE_LIMIT"); limit && !limit->empty()) {
    Result<std::uint64_t> value = ParseQueueLimit(*limit);
    if (!value) return named("TEPLOTA_MQTT_QUEUE_LIMIT", value.error());
    settings.queue_limit = value.value();
  }
  if (const auto prefix = lookup("TEPLOTA_MQTT_DISCOVERY"); prefix && !prefix->empty()) {
    Result<std::string> value = ParseDiscoveryPrefix(*prefix);
    if (!value) return named("TEPLOTA_MQTT_DISCOVERY", value.error());
    settings.discovery_prefix = std::move(value).value();
  }
  return std::optional<MqttSettings>(std::move(settings));
}

// Gives a form ParseMqttAddress takes again, with the port written out even when it was the
// scheme's default. The password is no part of the address and does not appear.
std::string DescribeMqttAddress(const MqttAddress& address) {
  std::string text = address.tls ? "mqtts://" : "mqtt://";
  if (!address.user.empty()) text += address.user + "@";
  // In a parsed address a colon in the host means IPv6, since other hosts are cut at their colon.
  const bool brackets = address.host.find(':') != std::string::npos;
  text += brackets ? "[" + address.host + "]" : address.host;
  return text + ":" + std::to_string(address.port) + "/" + address.topic;
}

}  // namespace host

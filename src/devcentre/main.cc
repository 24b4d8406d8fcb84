// corvane-devcentre: a configuration centre for development and tests that
// serves a directory over the configuration client's own wire protocol.
// Editing a file under the root publishes a new release at once.
#include <getopt.h>
#include <signal.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devcentre/devcentre.h"

namespace {

using corvane::devcentre::DevCentre;
using corvane::devcentre::DevCentreOptions;

// Printed to standard output for --help and to standard error after a usage problem.
constexpr const char* kUsage =
    "usage: corvane-devcentre --root DIR [options]\n"
    "\n"
    "Serves ROOT/<namespace>/<group>/<file> as configuration files; per group an\n"
    "optional .corvane.yaml holds release settings (encoding, path, postCmd,\n"
    "encrypted, tags). Editing a file publishes a new release. The discovery\n"
    "service finds the centre's event gateway as corvane.pushgateway in Corvane\n"
    "and the services declared in ROOT/.corvane-services.yaml.\n"
    "\n"
    "  --root DIR             directory to serve (required)\n"
    "  --host HOST            address to listen on (default 127.0.0.1)\n"
    "  --config-port N        configuration service port (default 8093; 0 picks a free port)\n"
    "  --discovery-port N     discovery service port (default 8091; 0 picks a free port)\n"
    "  --event-port N         event gateway port (default 8090; 0 picks a free port)\n"
    "  --advertise-event-port N  gateway port discovery names instead (another gateway on HOST)\n"
    "  --token TEXT           access token clients must send (default: none)\n"
    "  --hold SECONDS         how long a watch waits for a change (default 30; fractions allowed)\n"
    "  --rescan SECONDS       periodic rescan next to inotify (default 5; 0 disables)\n"
    "  --first-version N      version of a file's first release (default: the clock in\n"
    "                         milliseconds, so versions survive a lost state file)\n"
    "  --region, --zone, --campus TEXT   location reported to clients (default empty)\n"
    "  --tls-cert FILE        PEM certificate: serve both gRPC services over TLS only\n"
    "  --tls-key FILE         PEM private key of --tls-cert\n"
    "  --tls-client-ca FILE   PEM CA bundle: require client certificates signed by it\n"
    "  --max-watches N        watches held at once; more are refused (default 10000)\n"
    "  --max-registrations N  instances registered at once; more are refused (default 100000)\n"
    "  -h, --help             this text\n"
    "  --version              print the version and exit\n"
    "\n"
    "With --token set, the gRPC services and the event gateway require it (gRPC\n"
    "metadata and HTTP header X-Corvane-Token). Stops on SIGINT or SIGTERM.\n";

// Accepts 0 through 65535 and nothing else: "65536", "-1" and "80x" all fail, leaving `port`
// unchanged.
bool ParsePort(std::string_view text, int& port) {
  int value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) return false;
  port = value;
  return true;
}

// A whole positive number: "0" and "-5" fail, as does trailing text.
bool ParseCount(std::string_view text, std::size_t& count) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return false;
  count = value;
  return true;
}

// Example: "1.5" gives 1500000000 ns; negative values, infinities, NaN and more than 86400 seconds
// fail.
bool ParseSeconds(const std::string& text, std::chrono::nanoseconds& out) {
  double seconds = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > 24 * 3600) {
    return false;
  }
  out = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
  return true;
}

// Exit status 2 marks a usage error, apart from the 1 that main returns when starting fails.
[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "corvane-devcentre: %s\n\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

DevCentreOptions ParseFlags(int argc, char** argv) {
  // The values run from 1 to 19, below '?' (63), which getopt_long returns for errors, and below
  // 'h', so no case can be confused with them.
  enum Flag {
    kRoot = 1,
    kHost,
    kConfigPort,
    kDiscoveryPort,
    kEventPort,
    kToken,
    kHold,
    kRescan,
    kFirstVersion,
    kRegion,
    kZone,
    kCampus,
    kTlsCert,
    kTlsKey,
    kTlsClientCa,
    kMaxWatches,
    kMaxRegistrations,
    kAdvertiseEventPort,
    kVersion,
    kHelp = 'h'
  };
  // getopt_long needs the all-null entry to find the end of the table.
  static const option kOptions[] = {
      {"root", required_argument, nullptr, kRoot},
      {"host", required_argument, nullptr, kHost},
      {"config-port", required_argument, nullptr, kConfigPort},
      {"discovery-port", required_argument, nullptr, kDiscoveryPort},
      {"event-port", required_argument, nullptr, kEventPort},
      {"advertise-event-port", required_argument, nullptr, kAdvertiseEventPort},
      {"token", required_argument, nullptr, kToken},
      {"hold", required_argument, nullptr, kHold},
      {"rescan", required_argument, nullptr, kRescan},
      {"first-version", required_argument, nullptr, kFirstVersion},
      {"region", required_argument, nullptr, kRegion},
      {"zone", required_argument, nullptr, kZone},
      {"campus", required_argument, nullptr, kCampus},
      {"tls-cert", required_argument, nullptr, kTlsCert},
      {"tls-key", required_argument, nullptr, kTlsKey},
      {"tls-client-ca", required_argument, nullptr, kTlsClientCa},
      {"max-watches", required_argument, nullptr, kMaxWatches},
      {"max-registrations", required_argument, nullptr, kMaxRegistrations},
      {"version", no_argument, nullptr, kVersion},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  DevCentreOptions options;
  // getopt prints nothing itself; every problem is reported once, through Usage.
  opterr = 0;
  while (true) {
    const int flag = getopt_long(argc, argv, "h", kOptions, nullptr);
    if (flag == -1) break;
    // Flags without an argument have a null optarg.
    const std::string value = optarg != nullptr ? optarg : "";
    // The last argument getopt consumed, shown to the user when a flag is unknown or lacks its
    // value.
    const std::string name = optind > 1 && optind <= argc ? argv[optind - 1] : "";
    switch (flag) {
      case kRoot:
        options.root = value;
        break;
      case kHost:
        options.host = value;
        break;
      case kConfigPort:
        if (!ParsePort(value, options.config_port)) Usage("--config-port needs a port number (0-65535)");
        break;
      case kDiscoveryPort:
        if (!ParsePort(value, options.discovery_port)) Usage("--discovery-port needs a port number (0-65535)");
        break;
      case kEventPort:
        if (!ParsePort(value, options.event_port)) Usage("--event-port needs a port number (0-65535)");
        break;
      case kAdvertiseEventPort:
        // Unlike the listening ports, 0 is refused here, since there is no free port to pick for a
        // port that is only advertised.
        if (!ParsePort(value, options.advertised_event_port) || options.advertised_event_port == 0) {
          Usage("--advertise-event-port needs a port number (1-65535)");
        }
        break;
      case kToken:
        options.token = value;
        break;
      case kHold:
        // A value can parse and still round to nothing: "0.0000000001" becomes 0 ns and is
        // refused.
        if (!ParseSeconds(value, options.hold) || options.hold.count() == 0) {
          Usage("--hold needs a positive number of seconds");
        }
        break;
      case kRescan:
        // Zero is accepted here: it turns the periodic rescan off.
        if (!ParseSeconds(value, options.rescan)) Usage("--rescan needs a number of seconds (0 disables)");
        break;
      case kFirstVersion: {
        // The whole text must be a number: "12abc" and "0" are refused.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.first_version);
        if (ec != std::errc() || end != value.data() + value.size() || options.first_version == 0) {
          Usage("--first-version needs a positive whole number");
        }
        break;
      }
      case kRegion:
        options.region = value;
        break;
      case kZone:
        options.zone = value;
        break;
      case kCampus:
        options.campus = value;
        break;
      case kTlsCert:
        options.tls_cert = value;
        break;
      case kTlsKey:
        options.tls_key = value;
        break;
      case kTlsClientCa:
        options.tls_client_ca = value;
        break;
      case kMaxWatches:
        if (!ParseCount(value, options.max_watches)) Usage("--max-watches needs a positive whole number");
        break;
      case kMaxRegistrations:
        if (!ParseCount(value, options.max_registrations)) Usage("--max-registrations needs a positive whole number");
        break;
      case kVersion:
        std::printf("corvane-devcentre %s\n", CORVANE_VERSION);
        std::exit(0);
      case kHelp:
        std::fputs(kUsage, stdout);
        std::exit(0);
      default:
        // Unknown flags and missing values both come back from getopt_long as '?' and end here.
        Usage("unknown flag or missing value: " + name);
    }
  }
  // Positional arguments are not used, so any left over after the flags is an error.
  if (optind < argc) Usage(std::string("unexpected argument: ") + argv[optind]);
  // Checked after the loop, so --root may appear anywhere among the flags.
  if (options.root.empty()) Usage("--root is required");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that every thread inherits the mask
  // and only the sigwait below receives the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a peer that has closed then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  const DevCentreOptions options = ParseFlags(argc, argv);
  auto centre = DevCentre::Start(options);
  if (!centre.ok()) {
    std::fprintf(stderr, "corvane-devcentre: %s\n", centre.error().message().c_str());
    // Exit status 1 marks a failure to start, as against 2 for a usage error.
    return 1;
  }
  // One machine-readable line for scripts and tests that asked for port 0.
  std::printf("corvane-devcentre listening config=%s discovery=%s events=%s\n", (*centre)->config_address().c_str(),
              (*centre)->discovery_address().c_str(), (*centre)->event_address().c_str());
  // Standard output to a pipe is buffered; flushing lets a waiting script read the addresses now.
  std::fflush(stdout);

  int sig = 0;
  // sigwait returns an error number on failure; the loop retries until a stop signal arrives.
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  std::fprintf(stderr, "corvane-devcentre: caught %s, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  (*centre)->Stop();
  return 0;
}

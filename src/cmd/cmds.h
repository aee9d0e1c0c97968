// The setup and inspection commands: doctor checks the configuration and
// sends the model one tiny request; sessions lists the sessions of the
// home; show prints one session's transcript. sessions and show only read:
// they never change a session, not even one another process owns.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::cmd {

// kestro doctor [--home DIR]: 0 when the model answered, 1 when the request
// failed, 2 for a configuration or usage problem.
int cmdDoctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// kestro sessions [--home DIR]: the sessions, most recently updated first,
// with the owner of those that are running.
int cmdSessions(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// kestro show SESSION [--output N] [--full] [--debug] [--home DIR].
int cmdShow(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// A secret as doctor shows it: "(not set)" when empty, "****" up to 8
// bytes, else its first 4 bytes, "…" and its last 2.
std::string maskKey(std::string_view key);

// The URL with every secret it may carry masked like a key: the user
// information, the query values (but for a few well-known harmless
// parameters) and the key itself wherever it appears.
std::string maskURL(std::string_view url, std::string_view key);

}  // namespace kestro::cmd

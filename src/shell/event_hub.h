#pragma once
// Who listens to which event: the page's "listen" registrations, by event name, with the callback that
// receives each event and the webview and document that registered it.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::shell {

// Event names are restricted so that they can be shown and matched without escaping.
bool is_valid_event_name(std::string_view name);

struct Listener {
  std::uint64_t event_id;
  std::uint64_t callback_id;  // the page callback that receives the event
  std::string webview;        // label of the webview that listens
  std::uint64_t document;     // the document shown there when it listened (shell.h's DocumentId)
};

class EventHub {
 public:
  std::uint64_t listen(std::string event, std::string webview, std::uint64_t document, std::uint64_t callback_id);
  // True when the registration existed.
  bool unlisten(std::string_view event, std::uint64_t event_id);
  // The listeners of an event; with a target, only those of the webview (or window) with that label.
  std::vector<Listener> listeners(std::string_view event, std::optional<std::string_view> target = std::nullopt) const;
  // Drops every registration of a webview (its page was replaced).
  void forget_webview(std::string_view webview);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Listener>, std::less<>> by_event_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tw::shell

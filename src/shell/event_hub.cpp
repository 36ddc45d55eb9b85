/*
 * Keeps the listeners in a map from event name to a list, with one mutex held by each method so
 * that each acts on the map as a whole. Ids come from one counter starting at 1 that is shared by
 * all events, and an event whose list becomes empty is removed from the map.
 */
#include "shell/event_hub.h"

#include <algorithm>

namespace tw::shell {

// An empty name is invalid, and only ASCII letters, digits and - / : _ are allowed: "app:ready"
// passes, "app ready" fails.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

std::uint64_t EventHub::listen(std::string event, std::string webview, std::uint64_t document,
                               std::uint64_t callback_id) {
  std::lock_guard lock(mu_);
  // Because the counter is shared, an id is unique across all events, not only within one.
  const std::uint64_t id = next_id_++;
  by_event_[std::move(event)].push_back({id, callback_id, std::move(webview), document});
  return id;
}

// The event name must be the one the id was registered under; the same id given under another
// event returns false.
bool EventHub::unlisten(std::string_view event, std::uint64_t event_id) {
  std::lock_guard lock(mu_);
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return false;
  auto& list = it->second;
  const auto before = list.size();
  std::erase_if(list, [&](const Listener& l) { return l.event_id == event_id; });
  const bool removed = list.size() != before;
  if (list.empty()) by_event_.erase(it);
  return removed;
}

std::vector<Listener> EventHub::listeners(std::string_view event, std::optional<std::string_view> target) const {
  std::lock_guard lock(mu_);
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return {};
  // With no target, a copy of the whole list is returned.
  if (!target) return it->second;
  std::vector<Listener> out;
  for (const Listener& l : it->second)
    if (l.webview == *target) out.push_back(l);
  return out;
}

void EventHub::forget_webview(std::string_view webview) {
  std::lock_guard lock(mu_);
  for (auto it = by_event_.begin(); it != by_event_.end();) {
    std::erase_if(it->second, [&](const Listener& l) { return l.webview == webview; });
    // Emptied lists are erased while iterating, and erase's result keeps the iterator valid.
    it = it->second.empty() ? by_event_.erase(it) : std::next(it);
  }
}

}  // namespace tw::shell

#pragma once
// Objects the page holds by number (store handles, pending updates) until it closes them with
// "plugin:resources|close". Any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tw::shell {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<Resource> resource) {
    std::lock_guard lock(mu_);
    const std::uint32_t rid = next_++;
    items_.emplace(rid, std::move(resource));
    return rid;
  }
  // The resource under rid when it is of type T. Ids come from the page as any number: one that does not fit
  // an id names nothing, it is never cut down to one that does.
  template <class T>
  std::shared_ptr<T> get(std::uint64_t rid) const {
    if (rid > UINT32_MAX) return nullptr;
    std::lock_guard lock(mu_);
    auto it = items_.find(static_cast<std::uint32_t>(rid));
    return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  // True when rid was open.
  bool close(std::uint64_t rid) {
    if (rid > UINT32_MAX) return false;
    std::shared_ptr<Resource> dropped;  // released outside the lock
    std::lock_guard lock(mu_);
    auto it = items_.find(static_cast<std::uint32_t>(rid));
    if (it == items_.end()) return false;
    dropped = std::move(it->second);
    items_.erase(it);
    return true;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<Resource>> items_;
  std::uint32_t next_ = 1;
};

}  // namespace tw::shell

// Wakes the tasks of this process that wait for a purchase key to change.
//
// A waiter takes a ticket before it reads the store and waits on it only
// after the read, so a change saved in between still wakes it. Callers in
// other processes are not reached; they re-read on a timer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/async_oneshot.h"

namespace orv::payments::flow {

class KeyNotification {
 public:
  using Ticket = OneShot<bool>;
  // The notify this ticket is woken by is the next one after this call.
  Ticket ticket() const {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }
  // Wakes every ticket taken so far; later tickets wait for the next notify.
  void notify_all() {
    Ticket woken;
    {
      std::lock_guard<std::mutex> lock(mu_);
      woken = std::exchange(current_, Ticket());
    }
    woken.close();
  }

 private:
  mutable std::mutex mu_;
  Ticket current_;
};

class PurchaseKeyWaiters {
 public:
  std::shared_ptr<KeyNotification> entry(const std::string& key_text) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = entries_[key_text];
    if (!slot) slot = std::make_shared<KeyNotification>();
    return slot;
  }
  // A key nobody asked for is ignored.
  void notify(const std::string& key_text) {
    std::shared_ptr<KeyNotification> n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = entries_.find(key_text);
      if (it == entries_.end()) return;
      n = it->second;
    }
    n->notify_all();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<KeyNotification>> entries_;
};

}  // namespace orv::payments::flow

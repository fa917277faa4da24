/*
 * Keeps the online hosts by lower-cased code and counts join attempts per client address. Lookups
 * hand out shared pointers taken under the lock, so a caller can go on using a peer after the lock
 * is released. Registering a code again displaces the earlier peer and returns it, and
 * unregistering compares pointers, so the displaced peer's late clean-up can't remove its
 * successor.
 */
#include "relay/hub.h"

#include "common/text.h"

namespace omb::relay {

std::shared_ptr<Peer> Hub::registerPeer(std::string_view code, std::shared_ptr<Peer> peer) {
  auto key = lowerASCII(code);
  std::lock_guard lk(mu_);
  // A new code gets an empty slot here, so the answer is then null.
  auto& slot = online_[key];
  auto old = std::move(slot);
  slot = std::move(peer);
  return old;
}

void Hub::unregister(std::string_view code, const Peer* peer) {
  auto key = lowerASCII(code);
  std::lock_guard lk(mu_);
  auto it = online_.find(key);
  if (it != online_.end() && it->second.get() == peer) online_.erase(it);
}

std::shared_ptr<Peer> Hub::find(std::string_view code) const {
  auto key = lowerASCII(code);
  std::lock_guard lk(mu_);
  auto it = online_.find(key);
  return it == online_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Peer>> Hub::hosts() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(online_.size());
  for (const auto& [code, p] : online_) out.push_back(p);
  return out;
}

std::size_t Hub::hostCount() const {
  std::lock_guard lk(mu_);
  return online_.size();
}

bool Hub::tooManyFails(const std::string& ip) {
  const std::int64_t now = clock_.monoMs();
  const std::int64_t window =
      std::chrono::duration_cast<std::chrono::milliseconds>(timing_.attemptWindow).count();
  std::lock_guard lk(mu_);
  // Expired windows are replaced on their next attempt anyway; sweeping them
  // once per window keeps the table from growing with every address ever seen.
  if (now - lastSweepMs_ > window) {
    std::erase_if(attempts_, [&](const auto& kv) { return now - kv.second.atMs > window; });
    lastSweepMs_ = now;
  }
  auto it = attempts_.find(ip);
  if (it == attempts_.end() || now - it->second.atMs > window) {
    // The window starts at its first attempt and later ones don't extend it. With a limit of 3,
    // attempts 1 to 3 answer false and the fourth answers true.
    attempts_[ip] = FailWin{1, now};
    return false;
  }
  it->second.n++;
  return it->second.n > timing_.attemptLimit;
}

std::vector<std::shared_ptr<Peer>> Hub::clear() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Peer>> out;
  for (auto& kv : online_) out.push_back(std::move(kv.second));
  online_.clear();
  attempts_.clear();
  return out;
}

std::size_t Hub::attemptEntries() const {
  std::lock_guard lk(mu_);
  return attempts_.size();
}

}  // namespace omb::relay

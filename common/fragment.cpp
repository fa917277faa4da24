/*
 * Cuts a large message into numbered slices and puts slices back together in whatever order they
 * arrive. Each slice repeats the id and the slice count, so a receiver can open an entry from
 * whichever comes first. The assembler copies each payload into its id's entry and hands out the
 * message once the last gap closes; held_ tracks the payload bytes of the pending entries.
 */
#include "common/fragment.h"

#include <algorithm>

namespace omb {

std::vector<Bytes> fragmentMessage(ByteView msg, std::uint32_t id, std::size_t slice) {
  std::vector<Bytes> out;
  if (slice == 0) return out;
  // Rounds up: 120000 bytes at 56000 give 3 slices of 56000, 56000 and 8000. An empty message
  // gives 0 and so no fragments.
  std::size_t count = (msg.size() + slice - 1) / slice;
  if (count == 0 || count > 65535) return out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ByteView part = msg.subspan(i * slice, std::min(slice, msg.size() - i * slice));
    Bytes f;
    f.reserve(kFragmentHead + part.size());
    f.push_back(0xFE);
    putU32(f, id);
    putU16(f, std::uint16_t(i));
    putU16(f, std::uint16_t(count));
    f.insert(f.end(), part.begin(), part.end());
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<FragmentView> parseFragment(ByteView frag) {
  if (frag.size() < kFragmentHead || frag[0] != 0xFE) return std::nullopt;
  FragmentView v{getU32(frag.data() + 1), getU16(frag.data() + 5), getU16(frag.data() + 7),
                 frag.subspan(kFragmentHead)};
  if (v.count == 0 || v.index >= v.count) return std::nullopt;
  return v;
}

std::optional<Bytes> FragmentAssembler::add(ByteView frag) {
  auto f = parseFragment(frag);
  if (!f) return std::nullopt;
  auto it = pending_.find(f->id);
  if (it == pending_.end()) {
    if (pending_.size() > kMaxPendingFragments) {
      auto oldest = std::min_element(pending_.begin(), pending_.end(), [](auto& a, auto& b) {
        return a.second.created < b.second.created;
      });
      held_ -= oldest->second.size;
      pending_.erase(oldest);
    }
    Partial p;
    p.created = ++serial_;
    p.total = f->count;
    p.slots.resize(f->count);
    it = pending_.emplace(f->id, std::move(p)).first;
  }
  Partial& p = it->second;
  if (f->count != p.total) return std::nullopt;
  auto& slot = p.slots[f->index];
  // The first copy of a slice wins; counting a duplicate in got would finish the message with a
  // slot still empty.
  if (slot) return std::nullopt;
  if (held_ + f->payload.size() > kMaxAssembledBytes) {
    // p refers into the map entry, so its size must be taken off before the erase.
    held_ -= p.size;
    pending_.erase(it);
    return std::nullopt;
  }
  slot.emplace(f->payload.begin(), f->payload.end());
  ++p.got;
  p.size += f->payload.size();
  held_ += f->payload.size();
  if (p.got != p.total) return std::nullopt;
  Bytes whole;
  whole.reserve(p.size);
  for (auto& s : p.slots) whole.insert(whole.end(), s->begin(), s->end());
  held_ -= p.size;
  pending_.erase(it);
  return whole;
}

}  // namespace omb

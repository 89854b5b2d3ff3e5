/*
 * Encodes a panel event as JSON and hands it to the one installed receiver.
 */
#include "services/hooks.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <boost/json/serialize.hpp>

namespace hd::services {

namespace {
// Swapped atomically: a Fire already running keeps the receiver it loaded alive while another is
// stored.
std::atomic<std::shared_ptr<const HookReceiver>> hookReceiver;
}  // namespace

void SetHookReceiver(std::shared_ptr<const HookReceiver> r) { hookReceiver.store(std::move(r)); }

void Fire(std::string_view hook, const boost::json::object& payload) {
  auto r = hookReceiver.load();
  if (!r || !*r) return;
  // Keys in alphabetical order; the encoded body is shared by every delivery.
  std::vector<const boost::json::key_value_pair*> kv;
  for (const auto& p : payload) kv.push_back(&p);
  std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  // A boost::json object keeps insertion order, so on_login is encoded as email, ip, role,
  // user_id.
  boost::json::object sorted;
  for (const auto* p : kv) sorted[p->key()] = p->value();
  (*r)(hook, std::make_shared<const std::string>(boost::json::serialize(sorted)));
}

}  // namespace hd::services

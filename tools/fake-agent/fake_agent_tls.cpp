// Serving the requests of a TLS connection after its handshake.
#include "fake-agent/fake_agent_engine.hpp"

namespace hd::fake {

awaitable<void> FakeAgent::Impl::serveTLS(std::shared_ptr<Conn> c) { co_await serve(*c->tls); }

}  // namespace hd::fake

// Serving a plain HTTP connection.
#include "fake-agent/fake_agent_engine.hpp"

namespace hd::fake {

awaitable<void> FakeAgent::Impl::servePlain(std::shared_ptr<Conn> c) { co_await serve(*c->plain); }

}  // namespace hd::fake

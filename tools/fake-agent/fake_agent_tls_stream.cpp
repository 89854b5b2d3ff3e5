// Generated bodies over TLS: the heaviest instantiation of the fake agent's serving, in a
// source of its own.
#include "fake-agent/fake_agent_engine.hpp"

namespace hd::fake {

template awaitable<bool> FakeAgent::Impl::streamGenerated(TLSStream&, const bhttp::request<bhttp::buffer_body>&,
                                                          const Reply&);

}  // namespace hd::fake

// The process-wide notifier slot: empty until the wiring builds the event emitter, which
// stores the start-up's notifier here. Background code that raises notifications outside a
// request (backup jobs, the login-attempt recorder, the disk-quota check, the certificate
// renewal) reads it to build short-lived emitters, and raises nothing while it is empty.
// Workers may already run when it is filled, so both sides are atomic.
#pragma once
#include <memory>

namespace hd::services {

class Notifier;

std::shared_ptr<Notifier> currentNotifier();
void setCurrentNotifier(std::shared_ptr<Notifier> n);

}  // namespace hd::services

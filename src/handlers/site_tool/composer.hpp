// Composer of a site's PHP project: its state, install and update, run by the agent of the
// site's server in the site-tool frame (its own texts: kComposerToolTexts). One
// `ComposerHandler`; nothing is stored.
#pragma once
#include <memory>

#include "handlers/site_tool/frame.hpp"

namespace hd::handlers {

class ComposerHandler {
 public:
  ComposerHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver);

  void AdminComposerStatus(http::Context& c);
  void AdminComposerInstall(http::Context& c);
  void AdminComposerUpdate(http::Context& c);
  void CustomerComposerStatus(http::Context& c);
  void CustomerComposerInstall(http::Context& c);
  void CustomerComposerUpdate(http::Context& c);

 private:
  enum class Op { Status, Install, Update };
  void run(http::Context& c, bool adminRoute, Op op);

  SiteToolFrame frame_;
};

}  // namespace hd::handlers

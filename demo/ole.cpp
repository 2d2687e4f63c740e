/*
 * Adapts an automation client object to the OleObject interface by forwarding calls and property
 * reads. CreateOleObject makes the client object first, so an exception there leaves no adapter
 * behind.
 */
#include "demo/ole.h"

#include "automation/client.h"

namespace ekvodemo {
namespace {

class AutomationObject : public OleObject {
 public:
  explicit AutomationObject(automation::Object object) : object_(std::move(object)) {}

  Value call(std::string_view member, std::vector<Arg> args) override {
    return object_.call(member, std::move(args));
  }
  Value get(std::string_view property) override { return object_.get(property); }

 private:
  automation::Object object_;
};

}  // namespace

std::unique_ptr<OleObject> CreateOleObject(const std::string& progId) {
  return std::make_unique<AutomationObject>(automation::Object::create(progId));
}

}  // namespace ekvodemo

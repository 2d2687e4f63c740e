#include "demo/ole.h"

#include "automation/client.h"

namespace ekvodemo {
namespace {

automation::Value ToAutomation(const Value& v) {
  return std::visit([](const auto& x) { return automation::Value(x); }, v);
}

Value FromAutomation(const automation::Value& v) {
  return std::visit([](const auto& x) { return Value(x); }, v);
}

template <class F>
auto Translated(F&& f) {
  try {
    return f();
  } catch (const automation::Error& e) {
    throw OleError(e.hresult(), e.source(), e.description().empty() ? e.what() : e.description());
  }
}

class AutomationObject : public OleObject {
 public:
  explicit AutomationObject(automation::Object object) : object_(std::move(object)) {}

  Value call(std::string_view member, std::vector<Arg> args) override {
    return Translated([&] {
      std::vector<automation::Value> values;
      values.reserve(args.size());
      for (const Arg& a : args) values.push_back(ToAutomation(a.value));
      std::vector<automation::Arg> out;
      for (size_t i = 0; i < args.size(); ++i)
        out.push_back(args[i].slot ? automation::Arg::ref(values[i]) : automation::Arg(values[i]));
      const Value result = FromAutomation(object_.call(member, std::move(out)));
      for (size_t i = 0; i < args.size(); ++i)
        if (args[i].slot) *args[i].slot = FromAutomation(values[i]);
      return result;
    });
  }

  Value get(std::string_view property) override {
    return Translated([&] { return FromAutomation(object_.get(property)); });
  }

 private:
  automation::Object object_;
};

}  // namespace

std::unique_ptr<OleObject> CreateOleObject(const std::string& progId) {
  return Translated([&] { return std::make_unique<AutomationObject>(automation::Object::create(progId)); });
}

}  // namespace ekvodemo

/*
 * Answers Introspect on an object path with XML prepared by the caller, ahead of the answer
 * sdbus-c++ would give. InterfaceElement cuts interface elements out of a document, DescriptionXml
 * joins them into a node, and AnswerDescription registers the result with sd-bus. CurrentSender
 * gives handlers the sender of the call in progress. Both of the latter work on the raw bus handle
 * taken from the connection, so the connection must outlive what they return.
 */
#include "server/bus_description.h"

#include <systemd/sd-bus.h>

#include <cerrno>

namespace ekvoserver {

namespace {

// The interfaces sd-bus gives every object besides ours (peer,
// self-description, properties), as it describes them itself.
constexpr std::string_view kEveryObject = R"( <interface name="org.freedesktop.DBus.Peer">
  <method name="Ping"/>
  <method name="GetMachineId">
   <arg type="s" name="machine_uuid" direction="out"/>
  </method>
 </interface>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect">
   <arg name="xml_data" type="s" direction="out"/>
  </method>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get">
   <arg name="interface_name" direction="in" type="s"/>
   <arg name="property_name" direction="in" type="s"/>
   <arg name="value" direction="out" type="v"/>
  </method>
  <method name="GetAll">
   <arg name="interface_name" direction="in" type="s"/>
   <arg name="props" direction="out" type="a{sv}"/>
  </method>
  <method name="Set">
   <arg name="interface_name" direction="in" type="s"/>
   <arg name="property_name" direction="in" type="s"/>
   <arg name="value" direction="in" type="v"/>
  </method>
  <signal name="PropertiesChanged">
   <arg type="s" name="interface_name"/>
   <arg type="a{sv}" name="changed_properties"/>
   <arg type="as" name="invalidated_properties"/>
  </signal>
 </interface>
)";

// sdbus-c++ hands out no sd-bus handle; a message it made knows its bus.
struct RawMessage : sdbus::Message {
  // msg_ is protected in Message. Naming it through the derived class gives access, and the
  // resulting member pointer applies to any Message, so no object is cast to RawMessage.
  static sd_bus_message* of(const sdbus::Message& m) {
    return static_cast<sd_bus_message*>(m.*(&RawMessage::msg_));
  }
};

// sd-bus holds this object's address as callback data, so it must stay in place while registered.
// The destructor drops the slot, which ends the registration, before xml is destroyed.
struct Answer {
  std::string xml;
  sd_bus_slot* slot = nullptr;
  ~Answer() { sd_bus_slot_unref(slot); }
};

// An object callback of sd-bus sees every call on its path before the
// tables of sdbus-c++ do; it takes Introspect and passes on the rest.
int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect") <= 0) return 0;
  const auto* answer = static_cast<const Answer*>(userdata);
  const int r = sd_bus_reply_method_return(m, "s", answer->xml.c_str());
  // A positive result tells sd-bus the call is handled; 0 would pass it on to the next handler for
  // a second answer.
  return r < 0 ? r : 1;
}

// The Ping is created but never sent: it exists to lead to the bus. The returned handle is
// borrowed, with no reference taken.
sd_bus* handleOf(sdbus::IConnection& connection) {
  auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  const sdbus::MethodCall probe = bus->createMethodCall("org.freedesktop.DBus", "Ping");
  sd_bus* handle = sd_bus_message_get_bus(RawMessage::of(probe));
  if (handle == nullptr) throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "no bus behind the connection");
  return handle;
}

}  // namespace

// Returns a view into xml, so that text must outlive it, or an empty view if either tag is absent.
// The closing quote in the search keeps a name from matching a longer one that starts with it.
std::string_view InterfaceElement(std::string_view xml, std::string_view name) {
  const std::string open = "<interface name=\"" + std::string(name) + "\"";
  const size_t start = xml.find(open);
  if (start == std::string_view::npos) return {};
  const size_t end = xml.find("</interface>", start);
  if (end == std::string_view::npos) return {};
  // 12 is the length of the closing tag: with start 40 and end 200 the view is 172 characters
  // long.
  return xml.substr(start, end + 12 - start);
}

std::string DescriptionXml(std::string_view document, const std::vector<std::string_view>& interfaces) {
  // The document type line, as the interface XML of the tree has it.
  std::string xml(document.substr(0, document.find("<node")));
  xml += "<node>\n";
  xml += kEveryObject;
  for (std::string_view i : interfaces) {
    xml += "  ";
    xml += i;
    xml += '\n';
  }
  return xml + "</node>\n";
}

// The caller must keep the returned pointer for as long as the answer is wanted; releasing the
// last copy unregisters it.
std::shared_ptr<void> AnswerDescription(sdbus::IConnection& connection, const std::string& path, std::string xml) {
  sd_bus* handle = handleOf(connection);
  auto answer = std::make_shared<Answer>();
  answer->xml = std::move(xml);
  const int r = sd_bus_add_object(handle, &answer->slot, path.c_str(), onMessage, answer.get());
  if (r < 0) throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "cannot answer Introspect on " + path);
  return answer;
}

std::function<std::string()> CurrentSender(sdbus::IConnection& connection) {
  sd_bus* handle = handleOf(connection);
  return [handle] {
    // There is a current message only while sd-bus is dispatching one; at other times the result
    // is empty. The name is copied because it belongs to the message.
    sd_bus_message* m = sd_bus_get_current_message(handle);
    const char* sender = m != nullptr ? sd_bus_message_get_sender(m) : nullptr;
    return sender != nullptr ? std::string(sender) : std::string();
  };
}

}  // namespace ekvoserver

// The members of EkvoServer.IOffLine as the server exports them: names, bus
// signatures, argument names and the handlers that read a call and build
// its reply. The introspection XML kept beside this file is the source of
// these rows; a test holds the two together.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <string>
#include <vector>

#include "server/offline.h"

namespace ekvoserver {

inline constexpr const char* kInterface = "EkvoServer.IOffLine";
inline constexpr const char* kObjectPath = "/EkvoServer/OffLine";
inline constexpr const char* kProgId = "EkvoServer.OffLine";
// The class factory on the well-known name, and the interface with which a
// client lets its own server go.
inline constexpr const char* kFactoryPath = "/EkvoServer/Factory";
inline constexpr const char* kFactoryInterface = "EkvoServer.Factory";
inline constexpr const char* kInstanceInterface = "EkvoServer.Instance";
inline constexpr const char* kErrorException = "EkvoServer.Error.Exception";
inline constexpr const char* kErrorUnexpected = "EkvoServer.Error.Unexpected";
// Every error the server sends starts its message with its source, so any
// client (busctl, Python, the client API) sees where it came from:
// "EkvoServer.OffLine: cannot create the error log file ...".
inline constexpr const char* kErrorSource = "EkvoServer.OffLine: ";

struct MemberEntry {
  std::string name;
  bool property = false;
  std::string inSignature;
  std::vector<std::string> inNames;
  std::string outSignature;  // a property's type
  std::vector<std::string> outNames;
  // Methods: reads the arguments, calls the object, returns the reply.
  std::function<sdbus::MethodReply(sdbus::MethodCall&)> method;
  // Properties: writes the cached value.
  std::function<void(sdbus::PropertyGetReply&)> get;
};

std::vector<MemberEntry> OffLineMembers(TOffLine& object);

// Runs one member to its end. The link's log failure becomes the automation
// exception EkvoServer.Error.Exception with the link's text, any other
// exception EkvoServer.Error.Unexpected with its description, both behind
// the source; errors of the bus pass as they are. Nothing a member throws
// ends the server.
template <class F>
void RunMember(F&& body) {
  try {
    body();
  } catch (const LogFailure& e) {
    throw sdbus::Error(kErrorException, kErrorSource + std::string(e.what()));
  } catch (const sdbus::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw sdbus::Error(kErrorUnexpected, kErrorSource + std::string(e.what()));
  } catch (...) {
    throw sdbus::Error(kErrorUnexpected, kErrorSource + std::string("unknown exception"));
  }
}

}  // namespace ekvoserver

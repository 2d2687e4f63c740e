#!/usr/bin/python3
# A Python client of EkvoServer for the tests, written as any Python program
# would use the server: an object of its own from the class factory, calls
# through python-dbus.
#
#   offline_client.py walk PORT MODEL VERSION
#       prints "ready NAME" (NAME: its server's unique bus name), waits for a
#       line on standard input, opens the session, walks the goods base from
#       the first article to the last and prints "article;code;name" for
#       each, releases the object and prints "done".
#   offline_client.py open PORT MODEL VERSION
#       prints "ready NAME", then calls OpenSes_ and prints its Value.
#   offline_client.py call MEMBER SIGNATURE [ARG...]
#       calls MEMBER on the shared server, the arguments typed as SIGNATURE
#       says (as busctl takes them: "iiss"); a failure prints the error and
#       exits 1.
#   offline_client.py instance
#       calls GetLastErr_ on an object of its own, prints the answer and
#       releases the object; a failure prints the error and exits 1.
#
# --system first: the system bus (at $DBUS_SYSTEM_BUS_ADDRESS when set).
import sys

import dbus

PROGID = "EkvoServer.OffLine"
IOFFLINE = "EkvoServer.IOffLine"
# A register may take minutes for one call.
TIMEOUT = 600


def own_object(bus):
    factory = dbus.Interface(bus.get_object(PROGID, "/EkvoServer/Factory"), "EkvoServer.Factory")
    name = factory.CreateInstance()
    return name, bus.get_object(name, "/EkvoServer/OffLine")


def say(*words):
    print(*words, flush=True)


def main(argv):
    if argv[1] == "--system":
        bus = dbus.SystemBus()
        argv = argv[1:]
    else:
        bus = dbus.SessionBus()
    try:
        if argv[1] == "call":
            offline = dbus.Interface(bus.get_object(PROGID, "/EkvoServer/OffLine"), IOFFLINE)
            types = {"i": int, "d": float, "s": str, "b": lambda a: a == "true"}
            args = [types[t](a) for t, a in zip(argv[3], argv[4:])]
            say(getattr(offline, argv[2])(*args, timeout=TIMEOUT))
            return 0
        if argv[1] == "instance":
            name, obj = own_object(bus)
            say(dbus.Interface(obj, IOFFLINE).GetLastErr_())
            dbus.Interface(obj, "EkvoServer.Instance").Release()
            return 0
    except dbus.DBusException as e:
        say(e.get_dbus_name(), e.get_dbus_message())
        return 1

    port, model, version = int(argv[2]), argv[3], argv[4]
    name, obj = own_object(bus)
    offline = dbus.Interface(obj, IOFFLINE)
    say("ready", name)
    if argv[1] == "open":
        say(bool(offline.OpenSes_(port, 9600, model, version, timeout=TIMEOUT)))
        return 0

    sys.stdin.readline()
    if not offline.OpenSes_(port, 9600, model, version, timeout=TIMEOUT):
        say("OpenSes_ failed", offline.GetLastErr_())
        return 1
    reply = offline.GetGoods_("1", 0, timeout=TIMEOUT)
    while reply[0]:
        say("%d;%s;%s" % (reply[1], reply[2], reply[3].rstrip()))
        reply = offline.GetGoods_("1", 1, timeout=TIMEOUT)
    dbus.Interface(obj, "EkvoServer.Instance").Release()
    say("done")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

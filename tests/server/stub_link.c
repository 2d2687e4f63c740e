/* A link library that lacks one export (ArtCode700_01): a server bound to it
 * must not start. The bodies are never run. */
#define EXPORT __attribute__((visibility("default")))
EXPORT int OpenSes(void) { return 0; }
EXPORT int CloseSes(void) { return 0; }
EXPORT void GetLastErr(void) {}
EXPORT void GetLastErrorPath(void) {}
EXPORT int EcrType(void) { return 0; }
EXPORT int RepState(void) { return 0; }
EXPORT void GetEcrNumber(void) {}
EXPORT int EcrCommand(void) { return 0; }
EXPORT int GetBarLen(void) { return 0; }
EXPORT int SetGoods(void) { return 0; }
EXPORT int GetGoods(void) { return 0; }
EXPORT int GetGoodsDM(void) { return 0; }
EXPORT int DellAllGds(void) { return 0; }
EXPORT int LoadGds700_01(void) { return 0; }
EXPORT void EkvoSetMessageHandler(void) {}
EXPORT int EkvoTakeLogFailure(void) { return 0; }

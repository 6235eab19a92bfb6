// The Windows build compiles cpp-httplib from its single header with the
// default options.
#include "service/http_client.inc"

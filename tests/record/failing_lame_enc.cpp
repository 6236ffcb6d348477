// An encoder library whose streams never open; any other call is a fault of
// the caller and ends the process.
#include <cstdlib>

#include "record/lame_enc/lame_enc_api.h"

extern "C" {
BE_ERR beInitStream(const BE_CONFIG*, uint32_t*, uint32_t*, HBE_STREAM*) {
  return BE_ERR_INVALID_FORMAT_PARAMETERS;
}
BE_ERR beEncodeChunk(HBE_STREAM, uint32_t, const int16_t*, uint8_t*, uint32_t*) {
  abort();
}
BE_ERR beDeinitStream(HBE_STREAM, uint8_t*, uint32_t*) {
  abort();
}
BE_ERR beCloseStream(HBE_STREAM) {
  abort();
}
void beVersion(BE_VERSION*) {
  abort();
}
BE_ERR beWriteVBRHeader(const char*) {
  abort();
}
BE_ERR beWriteInfoTag(HBE_STREAM, const char*) {
  abort();
}
}

/*
** The image block codec (see image.h): images to memory blocks and back
** through the server "PNG" of the class "imageBlockCodec", a plug-in.  One
** instance serves the process, made at the first use that finds the server
** (under the process-wide lock, so two threads make one) and released at
** ImageShutdown.
*/
#include "brevik/mt.h"
#include "image/imageint.h"

namespace {

XObject gCodec;

void LeaveGlobal(void) { MTLeaveGlobalCS(); }

/* The codec instance, made when the server exists; null otherwise. */
XObject Codec(void) {
  XObject codec = __atomic_load_n(&gCodec, __ATOMIC_ACQUIRE);
  if (codec)
    return codec;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MTEnterGlobalCS();
  CkptArm0(1, LeaveGlobal);
  codec = gCodec;
  if (!codec) {
    Server *server = HostLookupServer(IMAGEBLOCKCODEC_ALIAS, IMAGE_CODEC_NAME, 0);
    if (server) {
      codec = ServerAllocateIfc(server, &kBlockCodecIID);
      __atomic_store_n(&gCodec, codec, __ATOMIC_RELEASE);
    }
  }
  CkptEnd();
  return codec;
}

}  // namespace

void *ImageCodecCompress(Image image, void *argument) {
  XObject codec = Codec();
  if (!codec)
    return NULL;
  void *block = NULL;
  CkptRecover(XCOM_METHOD(codec, CODEC_SLOT_COMPRESS, CodecCompressFunc)(codec, image, &block,
                                                                         argument));
  return block;
}

Image ImageCodecDecompress(const void *block, uint64_t size) {
  XObject codec = Codec();
  if (!codec)
    return NULL;
  Image image = NULL;
  CkptRecover(XCOM_METHOD(codec, CODEC_SLOT_DECOMPRESS, CodecDecompressFunc)(codec, block, size,
                                                                             &image));
  return image;
}

KxResult ImageCodecFree(void *block, uint64_t size) {
  XObject codec = Codec();
  if (!codec)
    return KXe_NOTFOUND;
  return XCOM_METHOD(codec, CODEC_SLOT_FREE, CodecFreeFunc)(codec, block, size);
}

void ImageCodecShutdown(void) {
  XObject codec = __atomic_exchange_n(&gCodec, (XObject)NULL, __ATOMIC_ACQ_REL);
  XObjectRelease(codec);
}

/*
** The scene interfaces' test module (ikxplugin.c): plug-in code in C that
** reaches the scene services and the graph objects only through their
** method tables and typed prototypes, as a plug-in built elsewhere would.
*/
#ifndef TALMOR_TESTS_IKXPLUGIN_H
#define TALMOR_TESTS_IKXPLUGIN_H

#include <stdint.h>

#include <brevik/xcom.h>
#include <talmor/ikxitem.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The global object's interface iid (one reference), or null. */
XObject IkxPlugService(const char *iidText);

/* IKxItemGraph slots 3 to 9. */
KxResult IkxPlugItemLink(XObject graph, XObject from, XObject to);
KxResult IkxPlugItemSetLink(XObject graph, XObject from, int32_t fromIndex, XObject to,
                            int32_t toIndex);
KxResult IkxPlugItemUnlink(XObject graph, XObject from, XObject to);
KxResult IkxPlugItemCount(XObject graph, XObject item, int32_t forward, int32_t *count);
KxResult IkxPlugItemByIndex(XObject graph, XObject item, int32_t forward, int32_t index,
                            XObject *other);

/* IKxChannelGraph slots 3 to 9. */
KxResult IkxPlugChanLink(XObject graph, XObject from, int32_t fromChannel, XObject to,
                         int32_t toChannel);
KxResult IkxPlugChanSetLink(XObject graph, XObject from, int32_t fromChannel, int32_t fromIndex,
                            XObject to, int32_t toChannel, int32_t toIndex);
KxResult IkxPlugChanUnlink(XObject graph, XObject from, int32_t fromChannel, XObject to,
                           int32_t toChannel);
KxResult IkxPlugChanCount(XObject graph, XObject item, int32_t channel, int32_t forward,
                          int32_t *count);
KxResult IkxPlugChanByIndex(XObject graph, XObject item, int32_t channel, int32_t forward,
                            int32_t index, XObject *other, int32_t *otherChannel);

/* IKxSceneGraph, asked of a graph object first (the reference is given back
** before returning). */
KxResult IkxPlugGraphName(XObject graph, const char **name);
KxResult IkxPlugGraphScene(XObject graph, XObject *scene);
KxResult IkxPlugGraphRootCount(XObject graph, int32_t *count);
KxResult IkxPlugGraphRootByIndex(XObject graph, int32_t index, XObject *item);
/* Walks the roots with slots 7 and 8 into items (at most max); the number
** walked.  The objects are released again. */
int32_t IkxPlugGraphWalkRoots(XObject graph, void **items, int32_t max);

/* Service slots (service is the interface asked for). */
KxResult IkxPlugTypeByName(XObject service, int32_t slot, const char *name, int32_t *code);
int32_t IkxPlugTypeCount(XObject service, int32_t slot);
KxResult IkxPlugTypeName(XObject service, int32_t slot, int32_t code, const char **name);
KxResult IkxPlugWorldTransform(XObject service2, XObject item, double time, Matrix *rotation,
                               Vector *position);
KxResult IkxPlugStdTransform(XObject service2, XObject item, int32_t kind, XObject *xfrm);
KxResult IkxPlugSetStdTransform(XObject service2, XObject item, int32_t kind, double x, double y,
                                double z);
KxResult IkxPlugAddTransform(XObject service2, int32_t slot, XObject item, int32_t kind,
                             const double *values, XObject *xfrm, int32_t *channel);
KxResult IkxPlugLoadImage(XObject service3, XObject scene, const char *name, XObject *clip);
KxResult IkxPlugNoArgs(XObject service, int32_t slot);

#ifdef __cplusplus
}
#endif

#endif

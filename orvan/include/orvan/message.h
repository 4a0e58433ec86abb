/*
** The message interface (DDDBF46A-0865-4AB7-9962-72E7B477FD22) as the
** runtime's "message.stub" objects offer it, slot by slot.  Every such
** object shares one result code: slot 3 reads it, slot 4 sets it, slot 10
** clears it; the other slots answer 0x80000001.
*/
#ifndef ORVAN_MESSAGE_H
#define ORVAN_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/xcom.h>

#include "orvan/appclient.h"

#define ORVAN_MESSAGE_IID_TEXT "DDDBF46A-0865-4AB7-9962-72E7B477FD22"

typedef KxResult (*MessageOtherFunc)(XObject self);

typedef struct MessageMethods {
  XCOMQueryFunc query;
  XCOMAddRefFunc addRef;
  XCOMReleaseFunc release;
  KxResult (*Code)(XObject self);                  /* 3: the shared code */
  KxResult (*SetCode)(XObject self, KxResult code); /* 4: sets it; 0 */
  MessageOtherFunc other5[5];                       /* 5-9: 0x80000001 */
  KxResult (*Reset)(XObject self);                 /* 10: code 0; 0 */
  MessageOtherFunc other11[3];                      /* 11-13: 0x80000001 */
} MessageMethods;

ORVAN_SLOT(MessageMethods, Code, 3);
ORVAN_SLOT(MessageMethods, SetCode, 4);
ORVAN_SLOT(MessageMethods, other5, 5);
ORVAN_SLOT(MessageMethods, Reset, 10);
ORVAN_SLOT(MessageMethods, other11, 11);

#endif

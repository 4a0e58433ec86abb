/*
** Internals of the XML block form (unit strm), shared by its writer
** (blkxml.cpp), its reader (blkxmlread.cpp) and the exports of blk.cpp.
*/
#ifndef BREVIK_STRM_BLKXMLINT_H
#define BREVIK_STRM_BLKXMLINT_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/blk.h"
#include "brevik/xcom.h"

/* The method tables of "block.readxml" and "block.writexml". */
extern XCOMMethod gBlkReadXMLMethods[BLKREAD_SLOT_COUNT];
extern XCOMMethod gBlkWriteXMLMethods[BLKWRITE_SLOT_COUNT];

/*
** The signs the language library offers as special texts, as the
** characters they stand for: the writer writes them as character
** references, the reader turns the entities "deg", "copy" and "trade" into
** them.
*/
#define XML_CHAR_DEGREE    0xB0u
#define XML_CHAR_COPYRIGHT 0xA9u
#define XML_CHAR_TRADEMARK 0x2122u

/*
** Element and attribute names: the reader stores at most this many bytes of
** a name (the rest is read and dropped) everywhere it keeps one, so a start
** tag and its end tag are always cut alike.
*/
#define XML_NAME_MAX 255

/*
** The document type and the comment of an XML writer (the exports
** BlkWriteXMLDocType and BlkWriteXMLComment); any other writer is left
** alone.  0 or a failure of the write stream.
*/
KxResult BlkXMLWriteDocType(BlkWrite w, const BlkDef *root, const char **ids);
KxResult BlkXMLWriteComment(BlkWrite w, const char *text);

#endif

/*
** Inside the undo unit: what the history shares with the virtual records.
*/
#ifndef BREVIK_UNDO_UNDOINT_H
#define BREVIK_UNDO_UNDOINT_H

#include <stdint.h>

/* Drops every active virtual record (each record's drop function, then one
** reference released). */
void UndoVirtualDropAll(void);

/* The virtual-safe flag UndoVirtualSafe set, taken (and cleared) by a node
** created with an apply function or a non-zero code. */
int32_t UndoVirtualTakeSafe(void);

/* 1 while the open outermost block is a UI block: blocks opened inside it
** must be UI blocks too. */
int32_t UndoInsideUIBlock(void);

/* Forgets the virtual-safe flag (shut-down). */
void UndoVirtualReset(void);

#endif

/*
 * Routes debug lines into the live capture's string through a static pointer, because the callback
 * itself receives no object pointer.
 */
#include "dbcapture.h"

#include <brevik/db.h>

static std::string *gActiveText = nullptr;

DbCapture::DbCapture(int32_t level) : savedLevel_(DBlevel()) {
  gActiveText = &text_;
  DBcapture(&DbCapture::Collect);
  DBenable(level);
}

DbCapture::~DbCapture() {
  DBcapture(nullptr);
  DBenable(savedLevel_);
  gActiveText = nullptr;
}

void DbCapture::Collect(const char *, const char *line) {
  if (gActiveText && line)
    gActiveText->append(line);
}

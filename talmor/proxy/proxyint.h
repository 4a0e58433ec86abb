/*
** The proxy unit's internal declarations.
*/
#ifndef TALMOR_PROXY_PROXYINT_H
#define TALMOR_PROXY_PROXYINT_H

/* The object class of scene contents lists. */
#define SCENECONTENTS_TYPE "sceneContents"

/* Defines the "sceneContents" class with its interface (once per process);
** raises on failure. */
void Proxy_DefineSceneContents(void);

#endif

// The input callbacks that let libxml2's pull reader read through a Gio
// (xmlReaderForIO with the stream as context).
#ifndef TRELLAN_GIOXML_H
#define TRELLAN_GIOXML_H

// context: the Gio.  Returns the bytes read, 0 at the end or after a failure.
int GioXmlReadCallback(void *context, char *buffer, int length);
// Closes the stream: 0, or 1 when the close failed.
int GioXmlCloseCallback(void *context);

#endif

// IFFByteStream: to be written

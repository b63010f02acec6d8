// GBitmap: to be written

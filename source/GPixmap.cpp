// GPixmap: to be written

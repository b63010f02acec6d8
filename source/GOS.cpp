// GOS: to be written

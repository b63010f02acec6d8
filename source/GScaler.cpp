// GScaler: to be written

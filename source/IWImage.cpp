// IWImage: to be written

// YaloImage: to be written

// JB2Image: to be written

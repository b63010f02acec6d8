"""The one exception the package raises for what the library refuses."""


class Error(ValueError):
    """A failure reported by libyalo, or arguments it cannot take.

    ``message`` and ``location`` are the two lines that ``yalotopnm`` prints
    (the location is empty when there is no place to tell); ``status`` is the
    library's status code and ``status_name`` its short name, such as
    ``"format error"``.
    """

    def __init__(self, message, location="", status=1, status_name="invalid argument"):
        super().__init__(message, location, status, status_name)
        self.message = message
        self.location = location
        self.status = status
        self.status_name = status_name

    def __str__(self):
        text = f"{self.status_name}: {self.message}"
        return f"{text} {self.location}" if self.location else text

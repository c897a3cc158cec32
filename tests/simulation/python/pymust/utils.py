class Param:
    """pymust's parameter record: attributes set by the caller."""
    pass

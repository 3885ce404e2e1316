"""Private stand-ins for platform libraries that a machine may lack."""

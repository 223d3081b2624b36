import _taverlin
print(_taverlin.version())

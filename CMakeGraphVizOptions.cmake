# What `cmake --graphviz=FILE.dot` draws: the project's own libraries and
# programs (docs/dependencies.svg), without tests, fuzz targets, benchmarks,
# demos and outside libraries.
set(GRAPHVIZ_GRAPH_NAME "morphast")
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS "morph_.*;fuzz_.*;bench_.*;.*test.*;GTest.*;gtest.*;gmock.*;benchmark.*;platdemo;menudemo;morphgen")
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)

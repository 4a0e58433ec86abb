#version 150
// Keeps the stage from being empty.
void pyxUtilitiesFragmentStage() {
}

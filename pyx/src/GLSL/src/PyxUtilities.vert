#version 150
// Extra vertex stage of the render passes.  With base-instance drawing the
// draw's identifier comes from the draw parameters.
#ifdef DRAW_BUFFER_USE_BASE_INSTANCE
#extension GL_ARB_shader_draw_parameters : require

uint getDrawID() {
  return uint(gl_BaseInstanceARB + gl_InstanceID);
}
#endif

// Keeps the stage from being empty.
void pyxUtilitiesVertexStage() {
}

// placeholder until the text library lands
